#pragma once

// The bus layer in one include.
#include "helper/bus/connection.h"
#include "helper/bus/dbus_type.h"
#include "helper/bus/interface_description.h"
#include "helper/bus/method.h"
#include "helper/bus/signal_subscription.h"
#include "helper/bus/value.h"
