// String ids of the module's string table (strings_us/c4d_strings.str).
enum
{
  IDS_TOLVANE = 0,  // the tag's name

  _DUMMY_ELEMENT_
};
