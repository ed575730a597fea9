package com.quen.vantrel.xpl;

/** One place of a script error's traceback. */
public class Location {
    private final String functionName;
    private final String sourceName;
    private final int line;
    private final int column;

    public Location(String functionName, String sourceName, int line, int column) {
        this.functionName = functionName;
        this.sourceName = sourceName;
        this.line = line;
        this.column = column;
    }

    /** Null when the place is in no function. */
    public String getFunctionName() {
        return functionName;
    }

    public String getSourceName() {
        return sourceName;
    }

    public int getLine() {
        return line;
    }

    public int getColumn() {
        return column;
    }

    @Override
    public String toString() {
        return (functionName == null ? "" : functionName + " ") + sourceName + ":" + line + ":"
                + column;
    }
}
