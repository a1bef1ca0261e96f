"""Folders for the tests and benchmarks of writes in place: one that takes no
new file, where every write of a file in it goes in place."""

import os


def locked_folder(folder):
    """Makes folder take no new file, and returns the command that runs a
    program there as a user who may still write the files in it: as root,
    another user's folder of mode 0555 and root without the capabilities
    that pass over file modes; otherwise the caller's own folder of mode 0555."""
    if os.geteuid() == 0:
        os.chown(folder, 65534, 65534)
        folder.chmod(0o555)
        return ["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"]
    folder.chmod(0o555)
    return []
