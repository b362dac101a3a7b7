#pragma once
// The admission's records, as the orchestrator's books name them.

#include "core/admission/admission/records.hpp"

namespace halvern::core::agent {

using admission::AdmissionEntry;
using admission::AdmissionKeyEvent;
using admission::AdmissionRecord;
using admission::AllowPlan;
using admission::EndedRecord;
using admission::KeyIdentity;
using admission::TrustedJobResult;
using admission::Verdict;

}  // namespace halvern::core::agent
