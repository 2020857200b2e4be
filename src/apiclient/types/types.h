// Every platform record in one include.
#pragma once

#include "apiclient/types/files.h"
#include "apiclient/types/objects.h"
#include "apiclient/types/rsa.h"
#include "apiclient/types/session.h"
#include "apiclient/types/timestamp.h"
#include "apiclient/types/vm.h"
