#pragma once

namespace raziviz::quic {

// SetEcnDisabled turns ECN marks off, process-wide and for good, for every
// connection and listener made afterwards: their packets leave with a TOS /
// traffic class of 0. Some paths refuse marked packets; this is the way out.
void SetEcnDisabled();

// EcnDisabled tells whether SetEcnDisabled was called.
bool EcnDisabled();

}  // namespace raziviz::quic
