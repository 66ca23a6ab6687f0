// VeskReplacekey
#include "VeskReplacekey.h"
