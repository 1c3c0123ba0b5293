import pytest

import reference
from service_helpers import make_checkpoint


@pytest.fixture(scope="session")
def small_checkpoint(tmp_path_factory):
    """A checkpoint the loader accepts, with narrow feed-forward and mask heads."""
    return make_checkpoint(tmp_path_factory.mktemp("weights") / "small.safetensors", 8, 8, seed=3)


@pytest.fixture(scope="session")
def network_checkpoint(tmp_path_factory):
    """The network tests' checkpoint. Widths that are no multiple of a vector
    length leave every kernel a tail."""
    return make_checkpoint(tmp_path_factory.mktemp("network") / "narrow.safetensors", 40, 20, seed=11)


@pytest.fixture(scope="session")
def network_weights(network_checkpoint):
    """network_checkpoint's tensors for the float64 reference."""
    return reference.read_safetensors(network_checkpoint)
