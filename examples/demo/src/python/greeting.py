"""The demo firmware's host-side helper, shipped compiled."""

PRODUCT = "demo-firmware"


def greet(name):
    return "%s greets %s" % (PRODUCT, name)
