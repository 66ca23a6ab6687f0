// VeskImage
#include "VeskImage.h"
