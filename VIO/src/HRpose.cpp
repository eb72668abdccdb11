/*
 * Formats the state as one line of text, with the rotation written as a rotation vector, axis
 * times angle.
 */
#include "VIO/HRpose.h"

namespace VIO {

std::string HRpose::to_string() const {
    AR::Math::Vector<float, 3> axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(Rsb.matrix(), axis, angle);
    return "HRP state: time=" + std::to_string(timeStamp) + " Tsb=" + AR::Math::to_string(Tsb) +
           " Omsb=" + AR::Math::to_string(AR::Math::Vector<float, 3>(axis * angle)) +
           " Vsb=" + AR::Math::to_string(Vsb);
}

} // namespace VIO
