// Index and world coordinates of the reference systems.
//
// Pixel k of an axis has its centre at index k and covers the indices
// k - 0.5 to k + 0.5; the axis of D pixels spans the array coordinates 0 to D.
// Each axis maps an index I to a world coordinate W through a pair
// (Off, Ps): W = (I + Off) * Ps. The systems differ only in which header
// parameters (O offset, P pixel size, C centre, S sample distance, W wave
// length) make up the pair. Everything is computed in double; nothing here
// checks for a vanishing divisor, which is the caller's business.
#pragma once

// "reference : V2.34 Marvane 2011-05-14"
inline constexpr const char *reference_version = "reference : V2.34 Marvane 2011-05-14";

// ------------------------------------------------------ index convention

inline constexpr double INDEXSTART = 0.0;   // array index of the first pixel
inline constexpr double NUMBERSTART = 1.0;  // first number when pixels are counted
inline constexpr double LOWERBORDER = -0.5; // lower pixel border relative to its centre
inline constexpr double ARRAYSTART = 0.5;   // array coordinate of the first pixel centre
inline constexpr double DAI = 0.5;          // array coordinate = index + DAI
inline constexpr double WaveLength0 = 1e-9; // reference wave length (1 nm in metres)

// ------------------------------------------------------ index and world

// The world coordinate of index I.
constexpr double WORLD(double I, double Off, double Ps) {
  return (I + Off) * Ps;
}
// The index of world coordinate W.
constexpr double INDEX(double W, double Off, double Ps) {
  return W / Ps - Off;
}
// The wave number relative to WaveLength0.
constexpr double WAVENUMBER(double W) {
  return WaveLength0 / W;
}

// ----------------------------------------- (Off, Ps) of the reference systems
//
// The region system is REALREF with P = BinSiz. The pair is computed in double
// and stored in the caller's type (float or double).

template <typename T> constexpr void ARRAYREF(T &Off, T &Ps) {
  Off = static_cast<T>(DAI);
  Ps = static_cast<T>(1.0);
}
template <typename T> constexpr void IMAGEREF(T &Off, T &Ps, double O) {
  Off = static_cast<T>(O + DAI);
  Ps = static_cast<T>(1.0);
}
template <typename T> constexpr void CENTERREF(T &Off, T &Ps, double O, double C) {
  Off = static_cast<T>(O - C + DAI);
  Ps = static_cast<T>(1.0);
}
template <typename T> constexpr void REALREF(T &Off, T &Ps, double O, double P) {
  Off = static_cast<T>(O + DAI);
  Ps = static_cast<T>(P);
}
template <typename T> constexpr void NORMALREF(T &Off, T &Ps, double O, double P, double C) {
  Off = static_cast<T>(O - C + DAI);
  Ps = static_cast<T>(P);
}
template <typename T>
constexpr void TANGENSREF(T &Off, T &Ps, double O, double P, double C, double S) {
  Off = static_cast<T>(O - C + DAI);
  Ps = static_cast<T>(P / S);
}
template <typename T>
constexpr void VESKREF(T &Off, T &Ps, double O, double P, double C, double S, double W) {
  Off = static_cast<T>(O - C + DAI);
  Ps = static_cast<T>((P / S) * WAVENUMBER(W));
}

// ------------------------------------------------- world coordinate to index

constexpr double A2INDEX(double I) {
  return INDEX(I, DAI, 1.0);
}
constexpr double I2INDEX(double I, double O) {
  return INDEX(I, O + DAI, 1.0);
}
constexpr double C2INDEX(double I, double O, double C) {
  return INDEX(I, O - C + DAI, 1.0);
}
constexpr double R2INDEX(double I, double O, double P) {
  return INDEX(I, O + DAI, P);
}
constexpr double N2INDEX(double I, double O, double P, double C) {
  return INDEX(I, O - C + DAI, P);
}
constexpr double T2INDEX(double I, double O, double P, double C, double S) {
  return INDEX(I, O - C + DAI, P / S);
}
constexpr double V2INDEX(double I, double O, double P, double C, double S, double W) {
  return INDEX(I, O - C + DAI, (P / S) * WAVENUMBER(W));
}

// ------------------------------------------------- index to world coordinate

constexpr double INDEX2A(double I) {
  return WORLD(I, DAI, 1.0);
}
constexpr double INDEX2I(double I, double O) {
  return WORLD(I, O + DAI, 1.0);
}
constexpr double INDEX2C(double I, double O, double C) {
  return WORLD(I, O - C + DAI, 1.0);
}
constexpr double INDEX2R(double I, double O, double P) {
  return WORLD(I, O + DAI, P);
}
constexpr double INDEX2N(double I, double O, double P, double C) {
  return WORLD(I, O - C + DAI, P);
}
constexpr double INDEX2T(double I, double O, double P, double C, double S) {
  return WORLD(I, O - C + DAI, P / S);
}
constexpr double INDEX2V(double I, double O, double P, double C, double S, double W) {
  return WORLD(I, O - C + DAI, (P / S) * WAVENUMBER(W));
}

// ------------------------------------------- reference and user coordinates

// A reference coordinate RW in the user system.
constexpr double REF2USER(double RW, double ROff, double RPs, double UOff, double UPs) {
  return WORLD(INDEX(RW, ROff, RPs), UOff, UPs);
}
// A user coordinate UW in the reference system.
constexpr double USER2REF(double UW, double ROff, double RPs, double UOff, double UPs) {
  return WORLD(INDEX(UW, UOff, UPs), ROff, RPs);
}
// A length (difference of reference coordinates) in the user system.
constexpr double DREF2DUSER(double DRW, double RPs, double UPs) {
  return DRW * (UPs / RPs);
}
// A length in the user system in the reference system.
constexpr double DUSER2DREF(double DUW, double RPs, double UPs) {
  return DUW * (RPs / UPs);
}

// A normal coordinate I as vesk coordinate, and back.
constexpr double N2VCOORD(double I, double S, double W) {
  return (I / S) * WAVENUMBER(W);
}
constexpr double V2NCOORD(double I, double S, double W) {
  return (I * S) / WAVENUMBER(W);
}

// A centre between real units and pixels.
constexpr double R2CENTER(double I, double P) {
  return I / P;
}
constexpr double CENTER2R(double I, double P) {
  return I * P;
}

// The pixel size from a pixel width D in the system.
constexpr double R2PSIZE(double D) {
  return D;
}
constexpr double N2PSIZE(double D) {
  return D;
}
constexpr double T2PSIZE(double D, double S) {
  return D * S;
}
constexpr double V2PSIZE(double D, double S, double W) {
  return (D * S) / WAVENUMBER(W);
}

// The pixel width in the system from a pixel size P.
constexpr double PSIZE2R(double P) {
  return P;
}
constexpr double PSIZE2N(double P) {
  return P;
}
constexpr double PSIZE2T(double P, double S) {
  return P / S;
}
constexpr double PSIZE2V(double P, double S, double W) {
  return (P / S) * WAVENUMBER(W);
}

// The Offset that puts the lower border of the first pixel at world
// coordinate I of the system.
inline constexpr double OFFSET_BORDER = ARRAYSTART + LOWERBORDER; // 0
constexpr double I2OFFSET(double I) {
  return I - OFFSET_BORDER;
}
constexpr double C2OFFSET(double I, double C) {
  return I + C - OFFSET_BORDER;
}
constexpr double R2OFFSET(double I, double P) {
  return I / P - OFFSET_BORDER;
}
constexpr double N2OFFSET(double I, double P, double C) {
  return I / P + C - OFFSET_BORDER;
}
constexpr double T2OFFSET(double I, double P, double C, double S) {
  return (I / P) * S + C - OFFSET_BORDER;
}
constexpr double V2OFFSET(double I, double P, double C, double S, double W) {
  return (I / P) * S / WAVENUMBER(W) + C - OFFSET_BORDER;
}

// ------------------------------------------------------ binning and mirroring

// The header update after binning Bin pixels into one, in place; a Bin below
// 1 (or not a number) counts as 1. Region coordinates of a detector point do
// not change.
template <typename T> constexpr void AREBIN(T &O, T &B, T &P, T &C, double Bin) {
  const double b = Bin > 1.0 ? Bin : 1.0;
  O = static_cast<T>((OFFSET_BORDER * (1.0 - b) + static_cast<double>(O)) / b);
  B = static_cast<T>(static_cast<double>(B) * b);
  P = static_cast<T>(static_cast<double>(P) * b);
  C = static_cast<T>(static_cast<double>(C) / b);
}

// The default centre of an axis of D pixels (D / 2).
constexpr double SETCTRDEF(double D) {
  return (static_cast<double>(static_cast<float>(D)) - 1.0) * 0.5 + ARRAYSTART;
}
// The extent of D pixels of size B.
constexpr double RASREG(double B, double D) {
  return INDEX2R(INDEXSTART + LOWERBORDER + D, 0.0, B);
}
// The offset after mirroring an axis of D pixels at offset O inside a region
// of extent R of pixels of size B.
constexpr double OSWAP2(double R, double B, double O, double D) {
  return R / B - (O + D);
}
// The centre after that mirroring, given the new offset OO.
constexpr double CSWAP2(double OO, double C, double O, double D) {
  return OO + O + D - C;
}
// The centre after reversing an axis of D pixels at offset O in place.
constexpr double CSWAP(double C, double O, double D) {
  return CSWAP2(O, C, O, D);
}
