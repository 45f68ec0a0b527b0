"""Instrument profiles: what an instrument's values mean.

The library only transports the instrument's values; what ``value1`` or
``setting4`` stands for, in which unit, and what a code means is the
instrument's to say. A profile is a small JSON file that says it, in the
same form the tavix tool reads (``--profile FILE``, ``TAVIX_PROFILE``; the
simulated instrument's is ``sim/profiles/simulator.json``)::

    {
      "name": "example",
      "description": "what it describes",
      "fields": {
        "measurement.value1": {"label": "...", "unit": "...", "scale": 0.01, "decimals": 2},
        "probe.gain": {"codes": {"0": "...", "1": "..."}},
        "settings.setting4": {"elements": ["...", "..."], "range": [0, 5000]}
      },
      "roles": {"moving": "systemStatus.out1"},
      "flash": {"application": {"first": "0x0000", "last": "0x1FFFF"}}
    }

Fields are named by their id, ``group.name``, where a record's group is its
``FIELD_GROUP`` and the name is the record's field name.
"""

import difflib
import json
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

from .records import FIELD_UNITS, QueryResult, field_names

PathLike = Union[str, "os.PathLike[str]"]
ENV_VAR = "TAVIX_PROFILE"

_TOP_KEYS = ("name", "description", "fields", "roles", "flash", "note", "match")
_FIELD_KEYS = ("label", "unit", "scale", "decimals", "codes", "format", "elements", "range", "note")
ROLES = ("moving", "calibrating", "position", "sequence", "rate")


class ProfileError(ValueError):
    """A profile file is not a valid profile; the message names the file and the place."""


@dataclass(frozen=True)
class FieldLabel:
    """What a profile says about one field."""

    label: str = ""
    unit: str = ""
    scale: Optional[float] = None  # shown value = raw value x scale
    decimals: Optional[int] = None
    codes: Dict[str, str] = field(default_factory=dict)  # raw value as text ("3", "true") -> name
    format: str = ""  # "date-yyyymmdd": an integer 20240115 read as 2024-01-15
    elements: List[str] = field(default_factory=list)  # labels of the elements of an array field
    range: Optional[Tuple[float, float]] = None  # what the instrument accepts for a value one sets


class Labelled(NamedTuple):
    """One field of a record with the profile's words for it."""

    id: str  # group.name
    name: str  # the record's field name
    label: str  # the profile's label, else the name
    value: Any  # the value as the record holds it
    shown: Any  # scaled by the profile's scale, else the value
    unit: str  # the profile's unit, else the library's, else ""
    code: Any  # the profile's name for this code (a list of them for an array), or None


def _suggest(word: str, choices: Any) -> str:
    close = difflib.get_close_matches(word, list(choices), n=1)
    return ' (did you mean "%s"?)' % close[0] if close else ""


def _code_key(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


class Profile:
    """An instrument profile (see the module's description); ``Profile()`` is none: neutral names."""

    def __init__(self) -> None:
        self.name = ""
        self.description = ""
        self.file = ""
        self.fields: Dict[str, FieldLabel] = {}
        self.roles: Dict[str, str] = {}
        self.flash_range: Optional[Tuple[int, int]] = None  # the application's flash addresses, first..last

    def __bool__(self) -> bool:
        return bool(self.name)

    def __repr__(self) -> str:
        return "<tavix.Profile %s>" % (self.name or "none")

    # -- reading ---------------------------------------------------------------

    @classmethod
    def load(cls, path: PathLike) -> "Profile":
        """Reads a profile file; raises ProfileError (or OSError with the system's reason)."""
        path = os.fspath(path)
        with open(path, "r", encoding="utf-8") as stream:
            return cls.parse(stream.read(), path)

    @classmethod
    def parse(cls, text: str, file: str = "<text>") -> "Profile":
        def bad(message: str) -> ProfileError:
            return ProfileError("profile %s: %s" % (file, message))

        try:
            root = json.loads(text)
        except json.JSONDecodeError as error:
            raise bad("line %d, column %d: %s" % (error.lineno, error.colno, error.msg)) from None
        if not isinstance(root, dict):
            raise bad("the profile must be a JSON object")
        for key in root:
            if key not in _TOP_KEYS:
                raise bad('unknown key "%s"%s' % (key, _suggest(key, _TOP_KEYS)))
        profile = cls()
        profile.file = file
        profile.name = _text(root.get("name"), "name", bad)
        if not profile.name:
            raise bad('"name" is missing (every profile names itself)')
        profile.description = _text(root.get("description"), "description", bad)
        fields = root.get("fields", {})
        if not isinstance(fields, dict):
            raise bad('"fields" must be an object of field id -> description')
        for identifier, entry in fields.items():
            if identifier.count(".") != 1 or not all(identifier.split(".")):
                raise bad('fields: "%s" is no field id (group.name)' % identifier)
            profile.fields[identifier] = _field(entry, "fields." + identifier, bad)
        roles = root.get("roles", {})
        if not isinstance(roles, dict):
            raise bad('"roles" must be an object of role -> field id')
        for role, identifier in roles.items():
            if role not in ROLES:
                raise bad('roles: "%s" is no role (%s)%s' % (role, ", ".join(ROLES), _suggest(role, ROLES)))
            profile.roles[role] = _text(identifier, "roles." + role, bad)
        if "flash" in root:
            flash = root["flash"]
            application = flash.get("application") if isinstance(flash, dict) else None
            if not isinstance(application, dict):
                raise bad('"flash" must hold "application": {"first": ADDRESS, "last": ADDRESS}')
            first = _address(application.get("first"), "flash.application.first", bad)
            last = _address(application.get("last"), "flash.application.last", bad)
            if first > last:
                raise bad("flash.application: first lies above last")
            profile.flash_range = (first, last)
        return profile

    # -- asking ----------------------------------------------------------------

    def field(self, identifier: str) -> Optional[FieldLabel]:
        """What the profile says about a field (by id), or None."""
        return self.fields.get(identifier)

    def label(self, identifier: str) -> str:
        """The profile's label of a field, else its neutral name."""
        entry = self.fields.get(identifier)
        return entry.label if entry and entry.label else identifier.split(".", 1)[-1]

    def unit(self, identifier: str) -> str:
        """The profile's unit of a field, else the one the library's interface gives, else ""."""
        entry = self.fields.get(identifier)
        return entry.unit if entry and entry.unit else FIELD_UNITS.get(identifier, "")

    def code_name(self, identifier: str, value: Any) -> Any:
        """The profile's name for a code value of a field, or None; for an array, the list of names."""
        entry = self.fields.get(identifier)
        if entry is None or not entry.codes:
            return None
        if isinstance(value, (list, tuple)):
            return [entry.codes.get(_code_key(element)) for element in value]
        return entry.codes.get(_code_key(value))

    def shown(self, identifier: str, value: Any) -> Any:
        """A value as the profile reads it: scaled (each element of an array), or as a date for a date-yyyymmdd field."""
        entry = self.fields.get(identifier)
        if entry is None:
            return value
        if isinstance(value, (list, tuple)):
            return [self.shown(identifier, element) for element in value]
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return value
        if entry.format == "date-yyyymmdd" and isinstance(value, int):
            return "%04d-%02d-%02d" % (value // 10000, value // 100 % 100, value % 100)
        if entry.scale is not None:
            value = value * entry.scale
        if entry.decimals is not None and (entry.scale is not None or isinstance(value, float)):
            value = round(value, entry.decimals)
        return value

    def describe(self, record: Any) -> List[Labelled]:
        """Every field of a record (one with a FIELD_GROUP, or a :class:`QueryResult`) with its label, shown
        value, unit and code name."""
        group = getattr(record, "FIELD_GROUP", None)
        if group is None:
            raise TypeError("%s has no field group" % type(record).__name__)
        if isinstance(record, QueryResult):
            items = list(record.items())
        else:
            items = [(name, getattr(record, name)) for name in field_names(type(record))]
        described = []
        for name, value in items:
            identifier = "%s.%s" % (group, name)
            described.append(Labelled(identifier, name, self.label(identifier), value, self.shown(identifier, value),
                                      self.unit(identifier), self.code_name(identifier, value)))  # fmt: skip
        return described


def load_profile(path: Optional[PathLike] = None, *, simulator: bool = False) -> Profile:
    """The profile to use: the file given, else ``TAVIX_PROFILE``, else none ("none" is none as well).

    With ``simulator`` and neither, the simulated instrument's profile, from
    ``profiles/simulator.json`` beside the loaded library (where the build
    puts it), as the tool does when it drives the simulator.
    """
    chosen = os.fspath(path) if path is not None else os.environ.get(ENV_VAR, "")
    if chosen == "none" or (not chosen and not simulator):
        return Profile()
    if not chosen:
        from . import _native

        chosen = os.path.join(os.path.dirname(os.path.abspath(_native.load().path)), "profiles", "simulator.json")
    return Profile.load(chosen)


def _text(value: Any, where: str, bad: Any) -> str:
    if value is None:
        return ""
    if not isinstance(value, str):
        raise bad("%s must be a text in quotes" % where)
    return value


def _number(value: Any, where: str, bad: Any) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise bad("%s must be a number" % where)
    return float(value)


def _address(value: Any, where: str, bad: Any) -> int:
    if value is None:
        raise bad("%s is missing" % where)
    number: Optional[int] = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, float) and value.is_integer():
        number = int(value)
    elif isinstance(value, str):
        try:
            number = int(value, 0)
        except ValueError:
            number = None
    if number is None or not 0 <= number <= 0xFFFFFFFF:
        raise bad('%s must be an address (a number, or a text such as "0x1FFFF")' % where)
    return number


def _field(entry: Any, where: str, bad: Any) -> FieldLabel:
    if not isinstance(entry, dict):
        raise bad("%s must be an object" % where)
    for key in entry:
        if key not in _FIELD_KEYS:
            raise bad('%s: unknown key "%s"%s' % (where, key, _suggest(key, _FIELD_KEYS)))
    decimals = _number(entry.get("decimals"), where + ".decimals", bad)
    if decimals is not None and not (decimals.is_integer() and 0 <= decimals <= 9):
        raise bad("%s.decimals must be 0 to 9" % where)
    form = _text(entry.get("format"), where + ".format", bad)
    if form and form != "date-yyyymmdd":
        raise bad('%s.format: the known format is "date-yyyymmdd"' % where)
    codes = entry.get("codes", {})
    if not isinstance(codes, dict):
        raise bad("%s.codes must be an object of value -> name" % where)
    elements = entry.get("elements", [])
    if not isinstance(elements, list):
        raise bad("%s.elements must be an array of labels" % where)
    limits = entry.get("range")
    if limits is not None:
        if (not isinstance(limits, list) or len(limits) != 2
                or any(isinstance(x, bool) or not isinstance(x, (int, float)) for x in limits) or limits[0] > limits[1]):  # fmt: skip
            raise bad("%s.range must be [lowest, highest]" % where)
    return FieldLabel(
        label=_text(entry.get("label"), where + ".label", bad),
        unit=_text(entry.get("unit"), where + ".unit", bad),
        scale=_number(entry.get("scale"), where + ".scale", bad),
        decimals=int(decimals) if decimals is not None else None,
        codes={str(k): _text(v, "%s.codes.%s" % (where, k), bad) for k, v in codes.items()},
        format=form,
        elements=[_text(e, where + ".elements", bad) for e in elements],
        range=(float(limits[0]), float(limits[1])) if limits is not None else None,
    )
