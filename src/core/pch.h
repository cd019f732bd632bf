// Precompiled for every source file of the core: the Boost headers that cost the most to parse.
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <expected>
#include <string>
#include <vector>
