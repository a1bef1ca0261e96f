/* Portable elementary functions: the same bits on every platform and
   compiler, so that a seed reproduces a reconstruction exactly. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

double pravol_fdlibm_sin(double x);
double pravol_fdlibm_cos(double x);
double pravol_fdlibm_kernel_sin(double x, double y, int iy);
double pravol_fdlibm_kernel_cos(double x, double y);
int pravol_fdlibm_kernel_rem_pio2(double* x, double* y, int e0, int nx, int prec);
double pravol_fdlibm_exp(double x);
double pravol_fdlibm_log1p(double x);
double pravol_fdlibm_pow(double x, double y);
double pravol_fdlibm_atan2(double y, double x);
double pravol_fdlibm_atan(double x);
double pravol_fdlibm_asin(double x);

#ifdef __cplusplus
}
#endif
