// placeholder so the output library has a translation unit until its first module lands
