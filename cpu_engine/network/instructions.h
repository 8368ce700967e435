#pragma once
// The widest vector instructions our own kernels may use on this CPU: each
// kernel is compiled once per set (eigen_kernel.h, winograd_kernel.h), and
// the copy for the widest set the CPU and the system support runs.
// ONEDNN_MAX_CPU_ISA, which caps oneDNN's kernels, caps ours the same way
// (AVX2 or an AVX2_* value: AVX2 at most; SSE41 or below: the baseline), so
// that one setting runs the whole engine as on an older CPU.

enum class Instructions { baseline, avx2, avx512 };

Instructions widestInstructions();
const char* nameOf(Instructions instructions);
