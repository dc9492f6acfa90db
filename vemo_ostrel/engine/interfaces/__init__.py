"""The engine's contracts: scanners and scan results, runners, root-cause components, recommenders, test-log storage and built-in tests."""
