"""Boards: the description of a board as a platform's builds read it."""


class BoardBuilder:
    """Builds the settings of one board from its manifest (a mapping);
    `get` reads a dotted key ("build.mcu")."""

    def __init__(self, board_id, manifest=None):
        self.id = board_id
        self.manifest = dict(manifest or {})

    def get(self, key, default=None):
        value = self.manifest
        for part in key.split("."):
            if not isinstance(value, dict) or part not in value:
                return default
            value = value[part]
        return value
