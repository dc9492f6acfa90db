import shutil

import pytest


@pytest.fixture
def workspace(service_client):
    folder = service_client.user_workspace()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)
