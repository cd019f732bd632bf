#include "mesh/node/connect/connect.h"
