// VeskInput
#include "VeskInput.h"
