# The launcher script of the builder directory: hands a build over to a
# framework by running the `kickoff` module with this script's names. The
# module is made afresh for every run (a plain import would run it once per
# process); its `Import` binds the names both here and in the module.
import importlib.machinery
import importlib.util

from velk.building import tools_dir

_spec = importlib.machinery.PathFinder.find_spec("kickoff", [tools_dir()])
if _spec is None:
    raise ImportError("the kickoff module is not built in %s" % tools_dir(), name="kickoff")
_module = importlib.util.module_from_spec(_spec)


def _import_into_module(*names, _import=Import, _here=globals(), _module=_module):
    result = _import(*names)
    for name in names:
        for part in name.split():
            _module.__dict__[part] = _here[part]
    return result


_module.Import = _import_into_module
_spec.loader.exec_module(_module)
