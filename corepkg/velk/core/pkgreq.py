"""Package requests: requirement texts, their parsed form, version ranges,
and how a package manager turns a request into a package object.

A requirement text is one of
  "name"                 any version of a package
  "name@1.2.3"           an exact version; "name@^1.2.0" a range (npm style:
                         "^", "~", ">=", "*", ...)
  "1.2.3", "^1.2.0"      a version or range alone (a frozen entry)
  "name@../path"         a package in a local folder
  "../path", "/path"     a package in a local folder, its name read there
  "user@host:path", "scheme://..."  a remote location (not fetched here)
The parsed form is a ``PkgReq``: a mapping with the keys "name", "version"
and "url" that the text gives.

Where a package is found (``find_package``), in this order:
  1. the prepared-package folder ``$VELK_PREPARED_PACKAGES_DIR/<name>``
     (default ``~/.velk/prepared``): a folder or a link to one, e.g. a real
     Python environment for a "venv-..." package; its manifest.json, when
     there, names its version, else the lowest version the request allows;
  2. the versions installed in the manager's folder, newest first;
  3. with try_install, the package files of the repository folder;
  4. for a "venv-..." package, the running interpreter's environment.
"""

import collections.abc
import json
import os
import re
import sys
import types

from velk.core.folders import prepared_dir, repository_dir
from velk.core.package import MANIFEST_NAME, PackageBase
from velk.core.requirement import REMOTE_LOCATION, PkgReq, is_location
from velk.exception import PackageError, UnknownPackage
from velk.util import symlink

# Name prefixes that name a package category ("tool-rcedit" is a "tool").
KNOWN_CATEGORIES = ("tool", "venv", "toolchain", "framework")
DEFAULT_CATEGORY = "package"


# --- requirement texts ------------------------------------------------------

# A package name is one folder name: no separators, no drive.
_SAFE_NAME = re.compile(r"^[^/\\:]+$")


def parse_pkg_req(req, as_text=False):
    """The parsed form of a requirement (a text, a mapping with "name",
    "version" or "url", a package object or a parsed one); its text with
    as_text. None for a false value."""
    if req is None or (isinstance(req, (str, collections.abc.Mapping)) and not req):
        return None
    if isinstance(req, PackageBase):
        parsed = req.as_package_requirements()
    elif isinstance(req, str):
        parsed = PkgReq.parse(req)
    elif isinstance(req, collections.abc.Mapping):
        parsed = PkgReq(req.get("name"), req.get("version"), req.get("url"))
    else:
        raise PackageError("Invalid package requirement `%r`" % (req,))
    return parsed.as_text() if as_text else parsed


def parse_pkgtype_pkgname(name):
    """(category, name): the category named by the package name's prefix
    ("tool-rcedit@^1.2.0" is a "tool"; a name without a known prefix, or a
    location, is a "package"); the name comes back as given."""
    text = str(name)
    base = "" if is_location(text) else text.partition("@")[0]
    prefix = base.partition("-")[0]
    return (prefix if "-" in base and prefix in KNOWN_CATEGORIES else DEFAULT_CATEGORY), text


# --- versions ---------------------------------------------------------------

def _version(text):
    import semantic_version

    try:
        return semantic_version.Version.coerce(str(text))
    except ValueError:
        return None


def version_matches(version, spec):
    """True when the version text satisfies the requirement (None, "" and
    "*" allow any; an exact version or an npm-style range otherwise)."""
    import semantic_version

    if spec is None or str(spec).strip() in ("", "*"):
        return True
    spec = str(spec).strip()
    if str(version) == spec:
        return True
    parsed = _version(version)
    if parsed is None:
        return False
    try:
        return semantic_version.NpmSpec(spec).match(parsed)
    except ValueError:
        return False


def lowest_version(spec):
    """The lowest version a requirement names ("^1.2.0" gives "1.2.0")."""
    match = re.search(r"\d+(\.\d+)*", str(spec or ""))
    return match.group(0) if match else "0.0.0"


def _sort_newest_first(versions):
    """Semantic versions newest first, then other texts in reverse order."""
    def key(text):
        parsed = _version(text)
        return (1, parsed) if parsed is not None else (0, str(text))

    return sorted(versions, key=key, reverse=True)


def _manifest_matches(manifest, match_args):
    """Every match argument that the manifest also names must agree with
    it (a list in the manifest agrees when it holds the value)."""
    for key, value in (match_args or {}).items():
        if key in ("env", "version", "name") or value is None or key not in manifest:
            continue
        held = manifest[key]
        if isinstance(held, (list, tuple)):
            if value not in held and str(value) not in [str(h) for h in held]:
                return False
        elif held != value and str(held) != str(value):
            return False
    return True


def _read_manifest(folder):
    try:
        with open(os.path.join(folder, MANIFEST_NAME), encoding="utf-8") as fp:
            manifest = json.load(fp)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        raise PackageError("Invalid manifest in %s: %s" % (folder, exc))
    if not isinstance(manifest, dict) or "name" not in manifest or "version" not in manifest:
        raise PackageError("Invalid manifest in %s: `name` and `version` are required" % folder)
    return manifest


# --- the manager's side -----------------------------------------------------

class PackageRequirementsMixin:
    """What a package manager answers about package requests."""

    package_category = DEFAULT_CATEGORY

    def get_basecls(self):
        return PackageBase

    def parse_requirements_args(self, name, requirements=None, url=None, stage=None, status=None,
                                try_latest=None, match_args=None, autoname=True):
        """The request's parts as attributes: a requirement text gives the
        name and its version or location; a "version" match argument becomes
        the requirement when none is given. With autoname a nameless local
        folder is asked for its name."""
        parsed = parse_pkg_req(name) if name is not None else PkgReq()
        if match_args is None:
            match_args = {}
        if requirements is None and parsed.version is not None:
            requirements = parsed.version
        if requirements is None and "version" in match_args:
            requirements = match_args.pop("version")
        url = url if url is not None else parsed.url
        name = parsed.name
        if name is None and autoname and url is not None:
            manifest = _read_manifest(self._local_folder(url))
            name = manifest["name"] if manifest else None
        return types.SimpleNamespace(name=name, requirements=requirements, url=url, stage=stage,
                                     status=status, match_args=match_args, try_latest=try_latest)

    def match_requirements(self, requirements, version=None, **match_args):
        """True when the requirement's version (a frozen one, say) satisfies
        the wanted version range."""
        req = parse_pkg_req(requirements)
        if req is None or req.version is None:
            return version is None or str(version).strip() in ("", "*")
        return version_matches(req.version, version)

    def _format_pkgreq_text(self, name=None, version=None, url=None, **_):
        return PkgReq(name, version, url).as_text()

    def _make_pkgreq_message(self, name, requirements=None, **match_args):
        text = PkgReq(name, requirements if isinstance(requirements, str) else None).as_text()
        if isinstance(requirements, collections.abc.Mapping):
            text = self._format_pkgreq_text(name=name, **{k: v for k, v in requirements.items() if k != "name"})
        shown = ["%s=%s" % (k, v) for k, v in match_args.items() if k != "env" and v is not None]
        return text + (" (%s)" % ", ".join(shown) if shown else "")

    def get_package_object(self, name, requirements=None, url=None, try_install=False, stage=None,
                           status=None, match_args=None, try_latest=None, symlink_to=None,
                           pkgcls=None, ignore_pkgcls=False, name_is_manifest=False, **kwargs):
        """The package object for a request; PackageError (UnknownPackage
        when nothing matches) otherwise. With symlink_to, a link to the
        package's folder is made there."""
        if isinstance(name, PackageBase):
            return name
        if isinstance(name, str) and (is_location(name) or "@" in name):
            parsed = PkgReq.parse(name)
            name, url = parsed.name, url or parsed.url
            if requirements is None:
                requirements = parsed.version
        spec = requirements
        if isinstance(spec, collections.abc.Mapping):
            spec = spec.get("version")
        if name is None:
            if url is None:
                raise PackageError("No package name or location given")
            package = self._folder_package(self._local_folder(url, name_is_manifest))
        else:
            package = self.find_package(name, spec, match_args, try_install)
        if symlink_to:
            symlink(package.get_dir(), symlink_to)
        return package

    def find_package(self, name, spec=None, match_args=None, try_install=False):
        if not isinstance(name, str) or not _SAFE_NAME.match(name) or name in (".", ".."):
            raise PackageError("Invalid package name `%s`" % (name,))
        folder = os.path.join(prepared_dir(), name)
        if os.path.isdir(folder):
            manifest = _read_manifest(folder) or {"name": name, "version": lowest_version(spec)}
            if version_matches(manifest["version"], spec) and _manifest_matches(manifest, match_args):
                return PackageBase(folder, manifest=dict(manifest, name=name), manager=self)
        for version in _sort_newest_first(self.get_versions(name)):
            if version_matches(version, spec):
                package = PackageBase(os.path.join(self.root, name, version), manager=self)
                if _manifest_matches(package.manifest, match_args):
                    return package
        if try_install:
            for package_file in self._repository_files(name, spec):
                package = self.install(package_file)
                package.manager = self
                if _manifest_matches(package.manifest, match_args):
                    return package
        if name.startswith("venv-"):
            return PackageBase(sys.prefix, manifest={"name": name, "version": lowest_version(spec)},
                               manager=self)
        raise UnknownPackage(name, "Could not find the package `%s`"
                             % self._make_pkgreq_message(name, spec, **(match_args or {})))

    def _repository_files(self, name, spec):
        repo = repository_dir()
        if not os.path.isdir(repo):
            return []
        found = {}
        for entry in os.listdir(repo):
            match = re.match(re.escape(name) + r"-(\d[^-]*?)(\.zip|\.tar\.gz|\.tgz)$", entry)
            if match and version_matches(match.group(1), spec):
                found[match.group(1)] = os.path.join(repo, entry)
        return [found[v] for v in _sort_newest_first(found)]

    @staticmethod
    def _local_folder(url, name_is_manifest=False):
        if REMOTE_LOCATION.match(url):
            raise PackageError("Can not fetch `%s`: only local folders are supported" % url)
        path = os.path.abspath(os.path.expanduser(url))
        if name_is_manifest and os.path.isfile(path):
            path = os.path.dirname(path)
        return path

    def _folder_package(self, folder):
        if not os.path.isdir(folder):
            raise PackageError("No package folder at `%s`" % folder)
        manifest = _read_manifest(folder)
        if manifest is None:
            raise PackageError("No %s in `%s`" % (MANIFEST_NAME, folder))
        return PackageBase(folder, manifest=manifest, manager=self)


class RequirementParsingMixin:
    """The factory's class-level parsers of package requests."""

    @classmethod
    def parse_pkg_req(cls, req, as_text=False):
        return parse_pkg_req(req, as_text=as_text)

    @classmethod
    def parse_pkgtype_pkgname(cls, name):
        return parse_pkgtype_pkgname(name)
