// Included at the end of a source that includes the X headers: removes their macros that
// share a name with one of the project, so sources compiled after it in the same batch
// (unity build) see the project's names. True, False and CurrentTime stay: another X helper
// of the same batch still needs them and cannot bring them back, since the X headers are
// guarded. A new clash shows as a compile error in the batch; add its name here.
// No include guard: each X helper includes it at its end.

#undef Above
#undef Always
#undef Below
#undef Bool
#undef COUNT
#undef CREATE
#undef None
#undef Relative
#undef Status
#undef Success
