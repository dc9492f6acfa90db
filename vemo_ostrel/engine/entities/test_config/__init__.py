from vemo_ostrel.engine.entities.test_config.entity_test import Category, EntityTest, FeatureType

__all__ = ["Category", "EntityTest", "FeatureType"]
