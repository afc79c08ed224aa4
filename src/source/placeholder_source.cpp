// placeholder so the source library has a translation unit until its first module lands
