// Everything a module source needs from the frame.
#pragma once

#include "frame/attr_cache.hpp"
#include "frame/calls.hpp"
#include "frame/classes.hpp"
#include "frame/constants.hpp"
#include "frame/error.hpp"
#include "frame/function.hpp"
#include "frame/generator.hpp"
#include "frame/imports.hpp"
#include "frame/made_once.hpp"
#include "frame/memo.hpp"
#include "frame/method.hpp"
#include "frame/module.hpp"
#include "frame/ref.hpp"
#include "frame/signature.hpp"
#include "frame/str_keys.hpp"
