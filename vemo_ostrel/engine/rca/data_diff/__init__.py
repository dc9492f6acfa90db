"""The data differential along a model's lineage chains; import its modules one by one."""
