# Found first by failure_setups.shadowed_element_tree: the ElementTree whose
# import fails (failures.py's row "ElementTree raising while imported").
x = 1
raise ValueError("shadowed ElementTree")
