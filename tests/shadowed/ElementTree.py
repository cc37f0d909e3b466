x = 1
raise ValueError("shadowed ElementTree")
