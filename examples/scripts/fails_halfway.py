"""Prepares the credit sample, then divides by a column the sample does not have."""
from vemo_ostrel.core.utils import load_sample

credit = load_sample("credit")
adults = credit[credit["age"] > 30]
ratio = adults["income"] / adults["monthly_payment"]
doubled = ratio * 2
print(doubled.head())
