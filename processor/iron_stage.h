#pragma once

// Filter memory of one channel of the iron stage.
struct IronChannelState
{
    double preEmphasisIn = 0.0;
    double preEmphasisOut = 0.0;
    double deEmphasisIn = 0.0;
    double deEmphasisOut = 0.0;
    double dcBlockerIn = 0.0;
    double dcBlockerOut = 0.0;
};

// Wave-digital diode clipper of one channel.
class IronCircuit
{
  public:
    void prepare(double /*sampleRate*/) {}
};
