#include "KivDeleter.h"
