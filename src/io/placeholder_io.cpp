// placeholder so the io library has a translation unit until its first module lands
