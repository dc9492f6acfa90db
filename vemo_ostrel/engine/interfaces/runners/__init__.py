from vemo_ostrel.engine.interfaces.runners.abstract_runner import AbstractRunner, ContextAwareAbstractRunner  # noqa: F401
