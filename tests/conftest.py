import pytest

from service_helpers import make_checkpoint


@pytest.fixture(scope="session")
def small_checkpoint(tmp_path_factory):
    """A checkpoint the loader accepts, with narrow feed-forward and mask heads."""
    return make_checkpoint(tmp_path_factory.mktemp("weights") / "small.safetensors", 8, 8, seed=3)
