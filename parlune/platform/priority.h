#pragma once

// The process's scheduling settings, made once at start; a refused setting is
// ignored.

namespace parlune {

// Runs the calling thread in the user-initiated quality-of-service class.
void raiseThreadQos();

// Sets the process's nice value to 0.
void resetNiceValue();

// Lifts any task-level latency and throughput limits.
void liftTaskQosLimits();

}  // namespace parlune
