"""The media files the transfer rows move, written once per run into the scratch folder and
served by nginx from there."""

import os

from .common import log, make_file


class Media:
    def __init__(self, data):
        self.www = os.path.join(data, "www")
        os.makedirs(self.www, exist_ok=True)

    def file(self, name, size):
        """The path of a file `name` of `size` random bytes, written the first time it is
        asked for."""
        path = os.path.join(self.www, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            log(f"  writing {name} ({size >> 20} MiB) ...")
            make_file(path, size)
        return path

    def drop(self, name):
        path = os.path.join(self.www, name)
        if os.path.exists(path):
            os.remove(path)
