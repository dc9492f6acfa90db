"""The root-cause configurations shipped in the folder `config` beside this module, by test name."""
import fnmatch
import os
from pathlib import Path
from typing import Dict, List, Optional, Union

from pydantic import TypeAdapter

from vemo_ostrel.engine.entities.rca_config import RCARecommenderConfig

_CONFIG_FOLDER = Path(__file__).parent / "config"
_CONFIGS_ADAPTER = TypeAdapter(List[RCARecommenderConfig])


def _json_entries(folder: Path) -> List[Path]:
    """Entries named "*.json" (case-sensitive) directly in the folder, in listing order; none when
    the folder cannot be listed."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return [folder / name for name in names if fnmatch.fnmatchcase(name, "*.json")]


class RCAConfigTestPool:
    """Root-cause configurations keyed by the name of the test they follow.

    A `str` is always a JSON text; a folder is given as a path object. Lookups hand out the stored
    configurations themselves: whoever needs to change one copies it first.
    """

    def __init__(self, config_or_path: Optional[Union[os.PathLike, str]] = None):
        self.cfgs: List[RCARecommenderConfig] = []
        if config_or_path is None:
            config_or_path = _CONFIG_FOLDER
        if isinstance(config_or_path, str):
            self.cfgs.extend(_CONFIGS_ADAPTER.validate_json(config_or_path))
        else:
            for entry in _json_entries(Path(config_or_path)):
                # The shipped files are UTF-8 whatever the platform's default encoding is.
                with open(entry, encoding="utf-8") as config_file:
                    self.cfgs.extend(_CONFIGS_ADAPTER.validate_json(config_file.read()))
        self.cfgs_lookup: Dict[str, RCARecommenderConfig] = {cfg.test_name: cfg for cfg in self.cfgs}

    def __getitem__(self, index: str) -> RCARecommenderConfig:
        return self.cfgs_lookup[index]

    def __contains__(self, index: object) -> bool:
        return index in self.cfgs_lookup

    def __len__(self) -> int:
        return len(self.cfgs_lookup)
