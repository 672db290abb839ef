// What came of a step of the engine or the file layer that can go wrong.
// A fault is reported once, where it is seen; the callers pass the outcome on
// and never report it again. Values a step gives besides (a factor count, an
// assignment) travel beside the outcome, never inside it.
#pragma once

enum class outcome {
  done,         // the step did what it was for
  failed,       // a fault, already reported where it was seen
  interrupted,  // an interrupt stopped it before anything was half done (a lock wait, a class boundary)
  // The engine's own: a launch's residue check failed, so the class's factors
  // are in doubt and it runs again.
  residue_mismatch,
  // The device computes wrong residues (a class failed its check twice): no
  // result is recorded and the work stays to be done.
  device_fault,
  // No kernel covers the range: nothing was run or written, other work may go on.
  no_kernel,
};
