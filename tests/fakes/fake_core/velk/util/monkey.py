def patch_all(*flags):
    pass
