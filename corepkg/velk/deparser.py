"""The per-environment parser of package dependencies.

A build step names the packages it depends on in a requirement table
(package name -> row with "version", "system", "type", "python_version",
"optional") or as requirement texts; ``velk.util.normalize_deps`` (made in
velk.dependencies) turns either into dependency specifications, and the
deparser of the build's environment parses them, judges whether they apply
to the running build and finds their package objects through a package
manager of their category.
"""

import collections.abc
import sys

from velk import util
from velk.core.manager import StockistFactory
from velk.core.requirement import PkgReq
from velk.dependencies import DependencyRequest
from velk.exception import PackageError
from velk.util import compat

# Row keys that say which builds a dependency applies to; they are also
# matched against the manifests of installed packages.
MATCH_KEYS = ("system", "type", "python_version")


def current_system():
    """The running build's system, as requirement rows name it."""
    return "windows_amd64" if util.is_windows_system() else "linux_x86_64"


def current_python_major():
    return "2" if compat.PY2 else str(sys.version_info[0])


class EnvPackageDeparser:
    def __init__(self, env):
        self.env = env
        self.prepared = []

    def parse_pkg_req(self, spec, requirements=None, match_args=None):
        """Parses a package name, requirement text or dependency
        description (a mapping); a text `requirements` is the version, a
        mapping's entries join the match arguments."""
        if isinstance(spec, collections.abc.Mapping):
            row = dict(spec)
        elif isinstance(spec, str):
            row = dict(PkgReq.parse(spec))
        else:
            raise PackageError("Invalid dependency `%r`" % (spec,))
        name = row.get("name")
        if isinstance(name, str) and "@" in name:
            parsed = PkgReq.parse(name)
            row.update(parsed)
            if parsed.name is None:
                row.pop("name", None)
        match = {key: row[key] for key in MATCH_KEYS if row.get(key) is not None}
        match.update(row.get("match_args") or {})
        if isinstance(requirements, collections.abc.Mapping):
            extra = dict(requirements)
            if "version" in extra:
                row["version"] = extra.pop("version")
            match.update(extra)
        elif requirements is not None:
            row["version"] = requirements
        match.update(match_args or {})
        req = DependencyRequest(name=row.get("name"), version=row.get("version"), url=row.get("url"),
                                optional=bool(row.get("optional")), match_args=match)
        if req["name"] is None and req["url"] is None:
            raise PackageError("Dependency `%r` names no package" % (spec,))
        return req

    def check_dependency_compatible(self, req):
        """False when the dependency is for another system or runtime."""
        match = req["match_args"] or {}
        system = match.get("system")
        if system is not None:
            systems = system if isinstance(system, (list, tuple)) else [system]
            if current_system() not in [str(s) for s in systems]:
                return False
        python_version = match.get("python_version")
        if python_version is not None and str(python_version) != current_python_major():
            return False
        return True

    def get_package_object(self, req, ignore_optional=None, try_install=None, try_reparse=None):
        """The package object of a parsed dependency, installed when missing
        and try_install is true. An optional dependency that cannot be found
        yields None; any other failure raises PackageError."""
        name = req["name"]
        category = StockistFactory.parse_pkgtype_pkgname(name or req["url"])[0]
        manager = StockistFactory.new_pm(category, no_cached=True)
        match = dict(req["match_args"] or {})
        match.setdefault("env", self.env)
        try:
            package = manager.get_package_object(name, req["version"], url=req["url"],
                                                 try_install=bool(try_install), match_args=match)
        except PackageError:
            if req["optional"]:
                return None
            raise
        self.prepared.append(package)
        return package

    def get_dept_pkgobjs(self, name=None, requirements=None, deptype=None, **kwargs):
        """The dependency packages of a package: those its manifest lists
        under "dependencies" (a requirement table), of type `deptype` when
        given, that apply to this build. Without a name: the packages this
        deparser has prepared so far, in order."""
        if name is None:
            return list(self.prepared)
        category = StockistFactory.parse_pkgtype_pkgname(name)[0]
        manager = StockistFactory.new_pm(category, no_cached=True)
        package = manager.get_package_object(name, requirements, match_args={"env": self.env})
        found = []
        for spec in util.normalize_deps(package.manifest.get("dependencies") or {}, env=self.env,
                                   base_dir=package.get_dir()):
            if deptype is not None and spec.get("type") != deptype:
                continue
            req = self.parse_pkg_req(spec)
            if not self.check_dependency_compatible(req):
                continue
            dep = self.get_package_object(req, try_install=kwargs.get("try_install", True))
            if dep:
                found.append(dep)
        return found
