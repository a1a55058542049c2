enum
{
  IDS_NAME = 0, // the name
  IDS_B,
  IDS_C = IDS_NAME,
  IDS_D = -0x10,
  _DUMMY_ELEMENT_
};
