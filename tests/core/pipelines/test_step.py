import pytest

from vemo_ostrel.core.pipelines.step import Step


def test_step_without_execute_cannot_be_instantiated():
    class Incomplete(Step):
        pass

    for cls in (Step, Incomplete):
        with pytest.raises(TypeError):
            cls()


def test_printable_form_names_the_concrete_class():
    class FitModelStep(Step):
        def execute(self, log, pipeline, **kwargs):
            return None

    class Refit(FitModelStep):
        pass

    assert str(FitModelStep()) == repr(FitModelStep()) == "<Step: FitModelStep>"
    assert str(Refit()) == "<Step: Refit>"
    assert Step.__bases__ == (object,)
