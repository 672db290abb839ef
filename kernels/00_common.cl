// Shared definitions of the korvix kernels.
