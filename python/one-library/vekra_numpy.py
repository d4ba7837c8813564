"""vekra_numpy where the bridge is built into vekracore's shared object (VEKRA_ONE_LIBRARY).

The shared object of vekracore also holds the initialisation of vekra_numpy: this module loads
it from there and puts the extension module it makes in its own place in sys.modules, so that
`import vekra_numpy` gives that module (the name, its classes, pickling by name and the stubs
stay as they are). Loading the same file again gives the library already loaded, with the one
C++ runtime both modules share.
"""
import importlib.machinery
import importlib.util
import sys

import vekracore


def _load():
    path = vekracore.__file__
    loader = importlib.machinery.ExtensionFileLoader(__name__, path)
    spec = importlib.util.spec_from_file_location(__name__, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


sys.modules[__name__] = _load()
