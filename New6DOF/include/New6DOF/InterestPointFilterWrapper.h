// The interest point filter of the New6DOF keypoint detectors behind a small
// interface, so that the mask reduction (KeypointDetector.InterestPointFilter
// .maskShift) is chosen at run time: 8 x 6 cells of 64 points, shift 1, 2 or 3.
// One per detector, used by one job at a time.
#pragma once

#include "New6DOF/New6DOFParams.h"

#include "AR/CV/Image/Image.h"
#include "AR/CV/InterestPointFilter.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <memory>

namespace New6DOF {

class InterestPointFilterWrapper {
public:
    using Points = AR::Common::Vector<AR::Math::Vec2F>;

    virtual bool addOldPoint(const AR::Math::Vec2F& point, int maxPointsPerCell) = 0;
    virtual bool addNewPoint(const AR::Math::Vec2F& point, unsigned int score) = 0;
    // Every new point added since the last clear.
    virtual const Points& getUnfilteredPoints() const = 0;
    virtual const Points& getFilteredPoints() const = 0;
    virtual bool getMaskPos(const AR::Math::Vec2F& point, AR::Math::Vec2I& maskPos) const = 0;
    virtual const AR::CV::Image8& getMask() const = 0;
    virtual void filter(int maxPointsPerCell, int maxPoints) = 0;
    virtual void setSize(const AR::Math::Vec2I& size) = 0;
    virtual void clear() = 0;
    virtual ~InterestPointFilterWrapper() = default;
    // Mask pixel (x >> shift, y >> shift) covers image pixel (x, y).
    int getMaskShift() const { return maskShift; }

    // Shift 1, 2 or 3; any other is reported and gives no filter.
    static std::unique_ptr<InterestPointFilterWrapper> makeInterestPointFilter(const New6DOFParams& params);

protected:
    explicit InterestPointFilterWrapper(int shift) : maskShift(shift) {}

private:
    int maskShift;
};

template <int MASK_SHIFT>
class InterestPointFilterWrapperImpl : public InterestPointFilterWrapper {
public:
    InterestPointFilterWrapperImpl() : InterestPointFilterWrapper(MASK_SHIFT) {}
    bool addOldPoint(const AR::Math::Vec2F& point, int maxPointsPerCell) override {
        return filterImpl.addOldPoint(point, maxPointsPerCell);
    }
    bool addNewPoint(const AR::Math::Vec2F& point, unsigned int score) override {
        return filterImpl.addNewPoint(point, score);
    }
    const Points& getUnfilteredPoints() const override { return filterImpl.newPtCoords; }
    const Points& getFilteredPoints() const override { return filterImpl.filteredNewCoords; }
    bool getMaskPos(const AR::Math::Vec2F& point, AR::Math::Vec2I& maskPos) const override {
        return filterImpl.getMaskPos(point, maskPos);
    }
    const AR::CV::Image8& getMask() const override { return filterImpl.mask; }
    void filter(int maxPointsPerCell, int maxPoints) override { filterImpl.filter(maxPointsPerCell, maxPoints); }
    void setSize(const AR::Math::Vec2I& size) override { filterImpl.setSize(size); }
    void clear() override { filterImpl.clear(); }

    AR::CV::InterestPointFilter<8, 6, 64, MASK_SHIFT> filterImpl;
};

} // namespace New6DOF
