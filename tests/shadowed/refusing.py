# Served by failure_setups.refusing_import as the module it stands in for:
# its import fails after binding a name, as a real module's would midway.
x = 1
raise ValueError("stand-in %s refuses to be imported" % __name__)
