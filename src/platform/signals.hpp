#pragma once

namespace vocora::platform {

// A write to a child that has gone becomes an error instead of ending the
// program; children started afterwards get the default disposition back.
void ignore_broken_pipes();

} // namespace vocora::platform
