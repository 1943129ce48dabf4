#pragma once

// What the captions draw words with: the fonts, the blur, and the cache of
// word bitmaps.
#include "ui/blur.hpp"
#include "ui/fonts.hpp"
#include "ui/word_cache.hpp"
