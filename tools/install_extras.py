"""Install optional extras of pyproject.toml without moving anything already installed.

Everything installed so far (the pins and their dependencies) is frozen into a constraints
file first, so an extra can only add packages: pip fails rather than move numpy or pandas.
An extra that cannot be installed beside the pins is reported and skipped; its tests skip.

    python tools/install_extras.py expectations [more extras...]
"""

import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def frozen_constraints(path: Path) -> Path:
    frozen = subprocess.run(
        [sys.executable, "-m", "pip", "freeze", "--exclude", "vemo_ostrel"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    # Only plain pins make constraints; a direct reference (name @ url) cannot be one.
    lines = [line for line in frozen.splitlines() if "==" in line and " @ " not in line]
    path.write_text("\n".join(lines) + "\n")
    return path


def main(extras: list) -> int:
    extras_table = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    constraints = frozen_constraints(Path(sys.prefix) / "pins-constraints.txt")
    for extra in extras:
        requirements = extras_table[extra]
        done = subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", "-c", str(constraints), *requirements]
        )
        if done.returncode != 0:
            print(f"The extra {extra!r} cannot be installed beside the pins; its tests will skip.", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
