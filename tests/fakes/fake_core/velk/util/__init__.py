def copy_pythonpath_to_osenv():
    pass
