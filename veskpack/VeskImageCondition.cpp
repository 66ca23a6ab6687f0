// VeskImageCondition
#include "VeskImage.h"
