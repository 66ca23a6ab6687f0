// VeskExpression
#include "VeskExpression.h"
