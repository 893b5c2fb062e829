#include "processor/mirelane_processor.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

namespace
{
const char* flag(bool value)
{
    return value ? "1" : "0";
}

// max(start, |x[0]|, ..., |x[n-1]|), skipping NaN samples.
float largestMagnitude(const float* x, int n, float start) noexcept
{
    const __m128 magnitudeMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 peak = _mm_set1_ps(start);
    int i = 0;
    for (; i + 4 <= n; i += 4)
        peak = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + i), magnitudeMask), peak);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, peak);
    float result = start;
    for (const float lane : lanes)
        result = std::max(result, lane);
    for (; i < n; ++i)
        result = std::max(result, std::abs(x[i]));
    return result;
}
} // namespace

// Audio thread: no allocation, no lock of our own, no waiting. The two trace lines are the only
// exception, and they are formatted only when tracing is on.
void MirelaneProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ignoreUnused(midi);
    const juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int c = buffer.getNumChannels();

    // Without a play head, or without a sample time, the free clock stands in for a playing
    // timeline.
    juce::int64 position = freeRunningClock;
    bool playing = true;
    bool hasTimeline = false;
    if (auto* head = getPlayHead())
        if (const auto info = head->getPosition())
            if (const auto samples = info->getTimeInSamples())
            {
                position = *samples;
                hasTimeline = true;
                playing = info->getIsPlaying();
            }

    freeRunningClock += n;
    blockPosition.store(position);

    int blockState = takeState.load();
    const bool captureOn = captureValue->load() > 0.5f;
    const bool armed = captureOn && !captureSpent.load();
    if (!captureOn)
        captureSpent.store(false);

    if (captureOn && !armTraceLogged)
    {
        armTraceLogged = true;
        if (isTraceEnabled())
            trace("armed: playing=" + juce::String(flag(playing)) + " timeline=" + flag(hasTimeline) +
                  " state=" + juce::String(blockState) + " buffer=" +
                  juce::String((juce::int64)captureBuffer.size()) + " spent=" + flag(captureSpent.load()));
    }

    if (armed && playing && blockState != TakeState::capturing && blockState != TakeState::captured &&
        !captureBuffer.empty())
    {
        captureWriteIndex.store(0);
        captureStart = position;
        takeState.store(TakeState::capturing);
        blockState = TakeState::capturing;
        if (isTraceEnabled())
            trace("capture: start at " + juce::String(position) +
                  (hasTimeline ? " (host timeline)" : " (free clock)"));
    }

    if (blockState == TakeState::capturing)
    {
        const int w = captureWriteIndex.load();
        const int k = std::max(0, std::min((int)captureBuffer.size() - w, n));
        float* destination = captureBuffer.data() + w;
        const float divisor = (float)std::max(c, 1);
        for (int i = 0; i < k; ++i)
        {
            float sum = 0.0f;
            for (int ch = 0; ch < c; ++ch)
                sum += buffer.getReadPointer(ch)[i];
            destination[i] = sum / divisor;
        }
        captureWriteIndex.store(w + k);

        // The block that stops the transport or switches "capture" off is still appended.
        if (!armed || !playing || k < n)
        {
            captureSpent.store(true);
            const bool longEnough = w + k > (int)(currentSampleRate * minCaptureSeconds);
            takeState.store(longEnough ? TakeState::captured : TakeState::idle);
        }
    }

    finishSmoothed.setTargetValue(finishValue->load());
    const bool micOn = micValue->load() > 0.5f;

    bool audible = false;
    bool rendersPlayed = false;
    const Take* take = currentTake.load();
    const bool takePlays = take != nullptr && blockState == TakeState::ready &&
                           restoredValue->load() > 0.5f && playing &&
                           std::abs(take->sampleRate - currentSampleRate) < 1.0 && !take->restored.empty();
    if (takePlays)
    {
        const auto length = (juce::int64)take->restored.size();
        const bool withRenders = take->hasRenders();
        const float* base = (withRenders && micOn) ? take->voiced.data() : take->restored.data();
        const float* target =
            withRenders ? (micOn ? take->voicedFinished.data() : take->finished.data()) : nullptr;
        // On the free clock the take loops from the clock's start.
        const juce::int64 first =
            hasTimeline ? position - take->timelineStart : (freeRunningClock - n) % length;

        for (int i = 0; i < n; ++i)
        {
            const float f = finishSmoothed.getNextValue();
            juce::int64 index = first + i;
            if (!hasTimeline && index >= length)
                index %= length;
            if (index < 0 || index >= length)
                continue;

            const float y = withRenders ? (1.0f - f) * base[index] + f * target[index] : base[index];
            for (int ch = 0; ch < c; ++ch)
                buffer.getWritePointer(ch)[i] = y;
            audible = true;
        }
        rendersPlayed = audible && withRenders;
    }
    else
    {
        finishSmoothed.skip(n);
    }
    takeAudible.store(audible);

    // Renders already carry the voicing; the live input and a take without renders get it here.
    juce::dsp::AudioBlock<float> block(buffer);
    const bool voicingBypassed = !micOn || rendersPlayed;
    for (int start = 0; start < n; start += voicingStep)
    {
        juce::dsp::AudioBlock<float> part = block.getSubBlock((size_t)start, (size_t)std::min(voicingStep, n - start));
        juce::dsp::ProcessContextReplacing<float> context(part);
        context.isBypassed = voicingBypassed;
        voicingConvolution.process(context);
    }

    processIronStage(buffer);

    const float out = outValue->load();
    outputGain.setGainLinear(out > -100.0f ? std::pow(10.0f, out * 0.05f) : 0.0f);
    outputGain.process(juce::dsp::ProcessContextReplacing<float>(block));

    pushLevelPeaks(buffer);
}

void MirelaneProcessor::pushLevelPeaks(const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    const int c = buffer.getNumChannels();
    // Stretch by stretch up to the next peak, four samples at a time. The maximum ignores NaN
    // samples (maxps keeps its second operand then) as the sample-by-sample std::max did, and
    // the largest value does not depend on the order it is searched in.
    for (int i = 0; i < n;)
    {
        const int span = std::min(n - i, std::max(1, samplesPerPeak - peakCounter));
        float peak = runningPeak;
        for (int ch = 0; ch < c; ++ch)
            peak = largestMagnitude(buffer.getReadPointer(ch) + i, span, peak);
        runningPeak = peak;
        peakCounter += span;
        i += span;

        if (peakCounter >= samplesPerPeak)
        {
            // A full FIFO drops the peak; the meter just misses it.
            if (peakFifo.getFreeSpace() >= 1)
            {
                int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
                peakFifo.prepareToWrite(1, start1, size1, start2, size2);
                peakBuffer[size1 > 0 ? start1 : start2] = runningPeak;
                peakFifo.finishedWrite(1);
            }
            peakCounter = 0;
            runningPeak = 0.0f;
        }
    }
}

int MirelaneProcessor::popLevelPeaks(float* destination)
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    peakFifo.prepareToRead(64, start1, size1, start2, size2);
    std::copy(peakBuffer + start1, peakBuffer + start1 + size1, destination);
    std::copy(peakBuffer + start2, peakBuffer + start2 + size2, destination + size1);
    peakFifo.finishedRead(size1 + size2);
    return size1 + size2;
}
