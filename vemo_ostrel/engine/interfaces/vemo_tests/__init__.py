"""Built-in tests; import `VemoV2Test` from `base_test`."""
