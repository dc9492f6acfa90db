"""The catalogue of test configurations shipped in the folder `config` beside this module."""

import json
import logging
from pathlib import Path
from typing import Dict, List, Union

from pydantic import TypeAdapter

from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest

CategoryTestLookup = Dict[Category, List[EntityTest]]

logger = logging.getLogger(__name__)

_CONFIG_FOLDER = Path(__file__).parent / "config"
_TESTS_ADAPTER = TypeAdapter(List[EntityTest])


class ConfigTestPool:
    def __init__(self):
        self._lookup_dict: CategoryTestLookup = {}
        self._all_configs: List[EntityTest] = []

    @property
    def lookup_dict(self) -> CategoryTestLookup:
        if not self._lookup_dict:
            self._lookup_dict = self._create_lookup_dict(self._load_configs())
        return self._lookup_dict

    @property
    def list_all_configs(self) -> List[EntityTest]:
        if not self._all_configs:
            for category in Category:
                self._all_configs.extend(self.lookup_dict[category])
        self._all_configs = list(set(self._all_configs))
        return self._all_configs

    def _load_configs(self) -> List[EntityTest]:
        configs: List[EntityTest] = []
        try:
            paths = list(_CONFIG_FOLDER.glob("*.json"))
        except OSError:
            paths = []
        for path in paths:
            configs.extend(self._load_config(path))
        return configs

    def _load_config(self, config_path: Union[str, Path]) -> List[EntityTest]:
        try:
            with open(config_path) as config_file:
                return _TESTS_ADAPTER.validate_python(json.load(config_file)["tests"])
        except Exception:
            # Without the name, one bad file among many is hard to find: the error itself names none.
            logger.error("Test pool configuration file %s could not be loaded", config_path)
            raise

    def _create_lookup_dict(self, configs: List[EntityTest]) -> CategoryTestLookup:
        lookup: CategoryTestLookup = {category: [] for category in Category}
        for config in configs:
            lookup[Category(config.category)].append(config)
        return lookup
